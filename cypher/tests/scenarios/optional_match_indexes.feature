Feature: OPTIONAL MATCH finds its nodes through the indexes

  Scenario: A key from the row is looked up in the index, and a key that finds nothing keeps the row
    Given an empty graph
    And having executed:
      """
      CREATE INDEX ON :Y(v)
      """
    And having executed:
      """
      CREATE (:Y {v: 1, n: 'a'}), (:Y {v: 2, n: 'b'}), (:Y {v: 2.0, n: 'c'}), (:Y {n: 'd'}), (:Z {v: 3, n: 'e'})
      """
    When executing query:
      """
      UNWIND [1, 2, 3, null] AS i OPTIONAL MATCH (b:Y {v: i}) RETURN i, b.n AS n
      """
    Then the result should be, in any order:
      | i    | n    |
      | 1    | 'a'  |
      | 2    | 'b'  |
      | 2    | 'c'  |
      | 3    | null |
      | null | null |

  Scenario: An indexed literal key and the pattern's WHERE see the row
    Given an empty graph
    And having executed:
      """
      CREATE INDEX ON :Y(v)
      """
    And having executed:
      """
      CREATE (:Y {v: 1, n: 'a'}), (:Y {v: 2, n: 'b'}), (:Y {v: 2, n: 'c'})
      """
    When executing query:
      """
      UNWIND ['a', 'b', 'z'] AS m OPTIONAL MATCH (b:Y {v: 2}) WHERE b.n > m RETURN m, b.n AS n
      """
    Then the result should be, in any order:
      | m   | n    |
      | 'a' | 'b'  |
      | 'a' | 'c'  |
      | 'b' | 'c'  |
      | 'z' | null |
