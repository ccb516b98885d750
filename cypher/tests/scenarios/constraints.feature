Feature: Constraints are checked after every write that can break them

  Scenario: NOT NULL refuses a node of the label created without the key
    Given an empty graph
    And having executed:
      """
      CREATE CONSTRAINT named FOR (p:P) REQUIRE p.name IS NOT NULL
      """
    When executing query:
      """
      CREATE (:P {name: 'a'}), (:Q {age: 1})
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 2 |
      | +labels     | 2 |
      | +properties | 2 |
    When executing query:
      """
      CREATE (:P {age: 1})
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      CREATE (:P {name: null})
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects

  Scenario: NOT NULL refuses a REMOVE or a SET to null of the key, and a label given to a node without it
    Given an empty graph
    And having executed:
      """
      CREATE CONSTRAINT named FOR (p:P) REQUIRE p.name IS NOT NULL
      """
    And having executed:
      """
      CREATE (:P {name: 'a', age: 1}), (:Q {age: 2})
      """
    When executing query:
      """
      MATCH (p:P) REMOVE p.name
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MATCH (p:P) SET p.name = null
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MATCH (p:P) SET p = {age: 3}
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MATCH (q:Q) SET q:P
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MATCH (p:P) REMOVE p.age SET p.name = 'b' RETURN p.name AS name
      """
    Then the result should be, in any order:
      | name |
      | 'b'  |
    And the side effects should be:
      | +properties | 1 |
      | -properties | 2 |

  Scenario: MERGE checks the node it creates
    Given an empty graph
    And having executed:
      """
      CREATE CONSTRAINT named FOR (p:P) REQUIRE p.name IS NOT NULL
      """
    And having executed:
      """
      CREATE CONSTRAINT unique_k FOR (u:U) REQUIRE u.k IS UNIQUE
      """
    And having executed:
      """
      CREATE (:P {name: 'a', age: 1}), (:U {k: 1, z: 1})
      """
    When executing query:
      """
      MERGE (p:P {age: 1}) RETURN p.name AS name
      """
    Then the result should be, in any order:
      | name |
      | 'a'  |
    And no side effects
    When executing query:
      """
      MERGE (p:P {age: 2})
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MERGE (u:U {k: 1, z: 2})
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MATCH (a:P) MERGE (a)-[:T]->(b:P {age: 5})
      """
    Then a ConstraintValidationFailed should be raised at runtime: *
    And no side effects
    When executing query:
      """
      MERGE (u:U {k: 2, z: 2}) RETURN u.k AS k
      """
    Then the result should be, in any order:
      | k |
      | 2 |
    And the side effects should be:
      | +nodes      | 1 |
      | +properties | 2 |
