Feature: SET, REMOVE and DELETE

  Scenario: SET changes the properties and labels of a node
    Given an empty graph
    When executing query:
      """
      CREATE (n:A {a: 1, b: 2}) SET n.a = 10, n.c = n.a + 1, n:B SET n += {b: null, d: [1, 2]}
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +labels     | 2 |
      | +properties | 3 |

  Scenario: SET of a whole map replaces every property
    Given an empty graph
    When executing query:
      """
      CREATE (n {a: 1, b: 2})-[r:T {w: 1}]->(m) SET n = {c: 3, d: null}, r = {v: 2}
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
      | +properties    | 2 |

  Scenario: SET of a map-valued property is refused
    Given an empty graph
    When executing query:
      """
      CREATE (n) SET n.p = {a: 1}
      """
    Then a TypeError should be raised at runtime: InvalidPropertyType
    And no side effects

  Scenario: SET of a whole property set to something else than a map is refused
    Given an empty graph
    When executing query:
      """
      CREATE (n) SET n = 1
      """
    Then a TypeError should be raised at runtime: PropertyMapExpected
    And no side effects

  Scenario: REMOVE takes properties and labels away
    Given an empty graph
    When executing query:
      """
      CREATE (n:A:B {a: 1, b: 2}) REMOVE n.a, n:A, n.missing, n:Missing
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +labels     | 1 |
      | +properties | 1 |

  Scenario: DELETE of a relationship and its nodes in one clause
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[r:T]->(b) DELETE r, a, b
      """
    Then the result should be empty
    And no side effects

  Scenario: DELETE of a node that still has relationships fails and changes nothing
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[r:T]->(b) DELETE a
      """
    Then a ConstraintValidationFailed should be raised at runtime: DeleteConnectedNode
    And no side effects

  Scenario: DELETE of a value that is no entity deletes nothing
    Given an empty graph
    And parameters are:
      | x | [1] |
    When executing query:
      """
      CREATE (a) DELETE a, $x
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType
    And no side effects

  Scenario: DETACH DELETE removes the node with its relationships
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[:T]->(b), (a)-[:T]->(a), (c)-[:U]->(a) DETACH DELETE a
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes | 2 |
